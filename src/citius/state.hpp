#pragma once
#include "citius/client.hpp"
#include "common/sync.hpp"

namespace quorvane::citius::commands {
// The one portal client behind a one-permit lock: portal work runs one operation at a time.
struct CitiusState {
  explicit CitiusState(CitiusClient c) : client(std::move(c)) {}
  common::FifoLock<CitiusClient> client;
};
}  // namespace quorvane::citius::commands
