#pragma once
// The data-access objects: one per table or aggregate, each holding only the shared database
// handle. Built once at start-up, in this order, and passed to the services and job handlers.
// Their statements arrive with the data-access layer; until then they are the handles alone.

#include "internal/db/database.h"

namespace corvik::dao {

// Common shape: the handle, nothing else.
class DaoBase {
 public:
  explicit DaoBase(db::Database& db) : db_(db) {}
  db::Database& db() const { return db_; }

 private:
  db::Database& db_;
};

class AlertDao : public DaoBase { using DaoBase::DaoBase; };
class UserDao : public DaoBase { using DaoBase::DaoBase; };
class ActiveDirectoryUserDataDao : public DaoBase { using DaoBase::DaoBase; };
class AwsCognitoUserDataDao : public DaoBase { using DaoBase::DaoBase; };
class AzureADUserDataDao : public DaoBase { using DaoBase::DaoBase; };
class LDAPUserDataDao : public DaoBase { using DaoBase::DaoBase; };
class SystemDao : public DaoBase { using DaoBase::DaoBase; };
class SessionDao : public DaoBase { using DaoBase::DaoBase; };
class UpdatePlanDao : public DaoBase { using DaoBase::DaoBase; };
class InstanceTypeDao : public DaoBase { using DaoBase::DaoBase; };
class ImageDao : public DaoBase { using DaoBase::DaoBase; };
class InstanceTypeLimitDao : public DaoBase { using DaoBase::DaoBase; };
class ZULModelsDao : public DaoBase { using DaoBase::DaoBase; };
class TagDao : public DaoBase { using DaoBase::DaoBase; };
class TagDataDao : public DaoBase { using DaoBase::DaoBase; };

// All fifteen, built in start-up order (member order).
struct Daos {
  explicit Daos(db::Database& db)
      : alert(db), user(db), activeDirectoryUserData(db), awsCognitoUserData(db),
        azureADUserData(db), ldapUserData(db), system(db), session(db), updatePlan(db),
        instanceType(db), image(db), instanceTypeLimit(db), zulModels(db), tag(db), tagData(db) {}

  AlertDao alert;
  UserDao user;
  ActiveDirectoryUserDataDao activeDirectoryUserData;
  AwsCognitoUserDataDao awsCognitoUserData;
  AzureADUserDataDao azureADUserData;
  LDAPUserDataDao ldapUserData;
  SystemDao system;
  SessionDao session;
  UpdatePlanDao updatePlan;
  InstanceTypeDao instanceType;
  ImageDao image;
  InstanceTypeLimitDao instanceTypeLimit;
  ZULModelsDao zulModels;
  TagDao tag;
  TagDataDao tagData;
};

}  // namespace corvik::dao
