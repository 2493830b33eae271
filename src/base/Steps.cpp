/*
 * Rethrows the given exception to sort it by type; the handler order matters, since the
 * std::exception handler would otherwise take std::bad_alloc as well.
 */
#include "base/Steps.h"

#include <new>

namespace wctp {

Error toError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Error(errc::OutOfMemory, "Out of memory");
  } catch (const std::exception& other) {
    return Error(errc::InvalidCall, other.what());
  } catch (...) {
    return Error(errc::InvalidCall, "Invalid procedure call or argument");
  }
}

}  // namespace wctp
