#include "internal/auth/auth_handler.h"

namespace corvik::auth {

http::Handler corvikAuthHandler(http::Handler /*inner*/) {
  return [](http::Request&, http::ResponseWriter& w) { w.writeHeader(401); };
}

}  // namespace corvik::auth
