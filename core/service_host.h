// Program entry of the server: --install, --remove, or run as the service.
#pragma once

// Returns the process exit status.
int service_host_main(int argc, char **argv);
