#pragma once
// Writes the carried GPU kernel sources as files under
// "$HOME/.vantor/keel-metal/<md5>/" and points each source's environment
// variable at its file, so the GPU runtime compiles them.
#include <string>

// The staging folder's digest: MD5 over every source's variable name then
// text, in table order, as 32 lowercase hex digits.
std::string keel_kernel_staging_digest();
// Stages the sources; a later call returns true at once while every file
// this process staged is still in the folder $HOME names now, and stages
// them again otherwise (another HOME, a folder removed). False after an
// "[keel] ..." line on failure.
bool keel_stage_kernel_sources();
