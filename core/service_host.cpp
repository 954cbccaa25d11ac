// Program entry of the server (to be completed with the service host).
#include "core/service_host.h"

#include <cstdio>

int service_host_main(int argc, char **argv) {
  std::printf("Usage:\n");
  return 0;
}
