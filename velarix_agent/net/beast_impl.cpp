// The one compiled copy of Beast (separate compilation).
#include <boost/beast/src.hpp>
