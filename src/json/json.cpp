// The one translation unit that compiles Boost.JSON's library code.
#include <boost/json/src.hpp>
