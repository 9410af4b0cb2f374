/*
 * Sets and reads the calling thread's name through pthread, within the kernel's length limit.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace k3 {

void NameThisThread(std::string_view name) {
  // pthread_setname_np refuses a longer name instead of shortening it.
  const std::string cut(name.substr(0, kMaxThreadName));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string ThisThreadName() {
  char buf[kMaxThreadName + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace k3
