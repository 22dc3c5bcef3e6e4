#include "internal/core/log.h"

int main() {
  navoq::core::LogPlain("navoq-server");
  return 0;
}
