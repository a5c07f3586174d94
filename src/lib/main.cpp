// Program entry; the window shell replaces this once it lands.
#include "lib/build_config.hpp"
#include "lib/manifest.hpp"

#include <cstdio>

int main() {
  std::printf("%s %s would open %s\n", kelvara::manifest::PRODUCT_NAME.data(), kelvara::manifest::VERSION.data(),
              kelvara::build::PROD_URL.data());
  return 0;
}
