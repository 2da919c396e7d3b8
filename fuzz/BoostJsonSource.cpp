// Boost.JSON compiled into the fuzz target itself, so that libFuzzer's
// coverage reaches into the parser and steers inputs towards valid JSON.
#include <boost/json/src.hpp>
