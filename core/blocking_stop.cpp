/*
 * Keeps a stop-flag pointer per thread; a scope sets it and puts the previous one back, so scopes
 * can nest.
 */
#include "core/blocking_stop.hpp"

namespace pellacrest::core {

namespace {
thread_local const std::atomic<bool>* t_stop_flag = nullptr;
}

const std::atomic<bool>* blocking_stop_flag() { return t_stop_flag; }

BlockingStopScope::BlockingStopScope(const std::atomic<bool>* flag) : previous_(t_stop_flag) { t_stop_flag = flag; }
BlockingStopScope::~BlockingStopScope() { t_stop_flag = previous_; }

}  // namespace pellacrest::core
