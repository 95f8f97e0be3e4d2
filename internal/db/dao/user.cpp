#include "internal/db/dao/user.h"

namespace corvik::dao {

const db::RowMapper<UserDO>& UserDO::mapper() {
  static const auto m = db::RowMapper<UserDO>()
                            .field("name", &UserDO::Name)
                            .field("email", &UserDO::Email)
                            .field("id", &UserDO::Id)
                            .field("role", &UserDO::Role)
                            .field("status", &UserDO::Status)
                            .field("previous_sessions_cost", &UserDO::PreviousSessionsCost)
                            .field("current_sessions_cost", &UserDO::CurrentSessionsCost)
                            .field("registration_source", &UserDO::RegistrationSource)
                            .field("created_at", &UserDO::CreatedAt)
                            .field("updated_at", &UserDO::UpdatedAt)
                            .field("api_key_id", &UserDO::ApiKeyId)
                            .field("api_secret_key", &UserDO::ApiSecretKey);
  return m;
}

}  // namespace corvik::dao
