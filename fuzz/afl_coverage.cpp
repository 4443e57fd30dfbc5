// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls
// this at every basic block; each (previous, current) block pair bumps one
// byte of AFL++'s shared coverage map. Compiled without instrumentation.
#include <cstdint>

extern "C" {

extern std::uint8_t* __afl_area_ptr;  // set up by AFL++'s runtime

void __sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t previous;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t current = ((pc >> 4) ^ (pc << 8)) & 0xFFFF;
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}
}
