#include "base/settings.h"

namespace base::settings {
namespace {

Settings g_settings;

}  // namespace

const Settings& get() { return g_settings; }

void install(const Settings& value) { g_settings = value; }

}  // namespace base::settings
