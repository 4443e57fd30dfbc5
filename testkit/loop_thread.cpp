/*
 * Runs the loop on its own thread, kept alive by a work guard.
 */
#include "testkit/loop_thread.hpp"

namespace testkit {

LoopThread::LoopThread() : work_(loop_.get_executor()), thread_([this] { loop_.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  loop_.stop();
  thread_.join();
}

}  // namespace testkit
