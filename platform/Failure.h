// The message text of a caught failure of any kind, for handlers that log or
// report whatever they caught. Any thread.
#pragma once

#include <exception>
#include <string>

namespace koravel {

// what() of a std::exception; "Unknown exception" for anything else.
std::string FailureText(std::exception_ptr failure);

}  // namespace koravel
