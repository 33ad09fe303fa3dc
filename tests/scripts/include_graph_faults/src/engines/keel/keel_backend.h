#pragma once
struct KeelBackend {};
