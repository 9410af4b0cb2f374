#include "delivery/session_id.h"

#include <uuid/uuid.h>

namespace k3::delivery {

std::string NewSessionId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];  // 36 characters and the terminating NUL
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace k3::delivery
