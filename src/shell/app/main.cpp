// The process entry of tolmak-local-gateway.
#include "shell/app/startup.hpp"

namespace {

int app_main() { tolmak::shell::run(); }

}  // namespace

int main() { return app_main(); }
