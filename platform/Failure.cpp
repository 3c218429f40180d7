/*
 * Gets the text by rethrowing the failure, which must not be null, and catching it by type.
 */
#include "platform/Failure.h"

namespace koravel {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace koravel
