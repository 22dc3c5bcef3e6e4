// Compiled by the core_dropped_result test: once as it is (it must compile cleanly under -Werror)
// and once with NAVOQ_DROP, where each dropped result must be reported.
#include "internal/core/error.h"

namespace {

// Deliberately without [[nodiscard]] on the declarations: the types carry it.
navoq::core::Result<int> Parse(int x) {
  if (x < 0) return navoq::core::Fail("negative");
  return x;
}

navoq::core::Status Save() { return navoq::core::Ok(); }

struct Store {
  navoq::core::Status Put(int) { return navoq::core::Ok(); }
};

navoq::core::Status Use() {
  int v = TRY(Parse(1));
  TRY(Save());
  Store s;
  TRY(s.Put(v));
  (void)Save();  // dropped on purpose, said so
#ifdef NAVOQ_DROP
  Parse(2);
  Save();
  s.Put(3);
#endif
  return navoq::core::Ok();
}

}  // namespace

int main() { return Use() ? 0 : 1; }
