#pragma once
// The GPU's power limit: with a limit p of 1..99 the inference thread sleeps
// after each step (a decode token, a prefill layer) (100 - p) / p of that
// step's smoothed time, keeping the device busy about p % of the time.
#include <ctime>

// Whether a limit of `percent` paces at all (1..99).
bool keel_gpu_power_limited(int percent);
// Folds a step of `seconds` into the smoothed time `average`: the first
// positive sample is taken whole, later ones as 7/8 old plus 1/8 new; a
// sample that is not positive and finite leaves it.
void keel_gpu_power_smooth(double& average, double seconds);
// Sleeps (100 - percent) / percent x `average` seconds when that is positive
// and finite (seconds and nanoseconds split exactly).
void keel_gpu_power_sleep(int percent, double average);
// Replaces nanosleep for the waits (null: nanosleep again).
void keel_gpu_set_power_sleep_for_testing(void (*sleep)(const timespec*));
