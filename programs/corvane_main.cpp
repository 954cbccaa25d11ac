// The corvane program: the service entry of the mail server.
#include "core/service_host.h"

int main(int argc, char **argv) { return service_host_main(argc, argv); }
