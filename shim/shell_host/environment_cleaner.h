// Removes the studio's engine settings from the process environment before a login shell.
#pragma once

namespace yarvel::shim {

// Keeps YARVEL_APP_PATH; removes RUZU_*, RZ_*, RIRURA_*, YARVEL_*, CONDA_*, PYTHON*, UV_*,
// LD_*, a few named variables, and SSL_CERT_FILE when it points into a bundle.
// False (errno set) when a name cannot be copied or removed.
bool clear_app_environment();

}  // namespace yarvel::shim
