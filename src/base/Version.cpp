// The version the library was built as, which a shared library may not share with its host.
#include "wctp/Version.h"

namespace wctp {

const char* LibraryVersion() {
  return WCTP_VERSION;
}

}  // namespace wctp
