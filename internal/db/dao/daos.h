#pragma once
// The data-access objects: one per table or aggregate, each holding only the shared database
// handle. Built once at start-up, in this order, and passed to the services and job handlers.

#include "internal/db/dao/alert.h"
#include "internal/db/dao/image.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/instance_type_limit.h"
#include "internal/db/dao/login_data.h"
#include "internal/db/dao/session.h"
#include "internal/db/dao/system.h"
#include "internal/db/dao/tag.h"
#include "internal/db/dao/tag_data.h"
#include "internal/db/dao/update_plan.h"
#include "internal/db/dao/user.h"
#include "internal/db/dao/zul_models.h"
#include "internal/db/database.h"

namespace corvik::dao {

// All fifteen, built in start-up order (member order).
struct Daos {
  Daos(db::Database& db, SystemSettings systemSettings)
      : alert(db),
        user(db, instanceTypeLimit),  // later members are only referred to, not used, here
        activeDirectoryUserData(db, user),
        awsCognitoUserData(db, user),
        azureADUserData(db, user),
        ldapUserData(db, user),
        system(db, std::move(systemSettings)),
        session(system, instanceType),
        updatePlan(db),
        instanceType(db),
        image(db),
        instanceTypeLimit(db),
        zulModels(db),
        tag(db),
        tagData(db) {}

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
