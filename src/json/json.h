// Boost.JSON for every part of the program that reads or writes JSON (the
// enrollment API, the ACME client). The library is compiled once, in
// json/json.cpp; include this header rather than <boost/json.hpp> so that
// every user links against that one copy. Boost.JSON's values are not
// synchronised; its parsers and serializers are used from one thread each.
#pragma once

#include <boost/json.hpp>
