// The whole SDK as an application includes it through a plain -I, not as
// system headers: the public headers must build clean under the warnings a
// strict application turns on (tests/CMakeLists.txt lists them).
#include <zelcora/ZelcoraLinkCore.hpp>
