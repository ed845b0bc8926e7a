// The library's own copy of std::string's code. The C++ runtime holds it too, but every function
// of the runtime that the library calls is one more symbol the loader looks up when the library is
// loaded (each lookup compares the long decorated names); built here, the calls stay inside the
// library, and the version script keeps the copy to it.
#include <string>

template class std::basic_string<char>;
