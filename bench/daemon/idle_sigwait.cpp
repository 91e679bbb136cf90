// The idle footprint's anchor: a trivial C++ program, built with the same compiler and flags as
// the agent, that says it is waiting and then does nothing but wait for SIGINT or SIGTERM.
#include <csignal>
#include <iostream>

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::cout << "waiting for SIGINT or SIGTERM" << std::endl;
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  return 0;
}
