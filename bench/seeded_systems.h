/*
 * Seeds the benchmark database over libpq through execOrDie, which ends the process on the first
 * failed statement. Other rows must be absent: scalar subqueries pick the one instance type, image
 * and tag, and sessions and tag values go to every system row. ANALYZE runs last so the planner
 * sees the new table sizes.
 */
#pragma once
// The rows the system read benchmarks run over: `users` users (the first one named "bench"), one
// instance type, image and tag, and `systems` systems spread evenly over the users, each with a
// completed session and a tag value.

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace corvik::bench {

// PQexec runs each semicolon-separated statement of the string in turn and returns the first
// error, or else the last statement's result.
inline void execOrDie(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fmt::print(stderr, "{}\n", PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

inline void seedSystems(PGconn* c, int systems, int users = 1) {
  // users must be at least 1, since k runs from 0 to users - 1; for example users = 100 gives k =
  // 0..99 and emails b0@x to b99@x.
  execOrDie(c, fmt::format(R"(
    INSERT INTO users(name, email, registration_source)
    SELECT CASE WHEN k = 0 THEN 'bench' ELSE 'bench-' || k END, 'b' || k || '@x', 'ldap'
    FROM generate_series(0, {}) AS k;)",
                           users - 1));
  execOrDie(c, R"(
    INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units,
      update_version, entity_id, cloud) VALUES ('m5.large', 'Large', 1.5, 4, 1, 'it', 'aws');
    INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version,
      entity_id, cloud, status) VALUES ('ami-1', 'Zul 1.9', '1.9', '7', 'zul', 1, 'img', 'aws', 299);
    INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', false);)");
  // Owner of system n is the (n % users)-th user in text order of email, so 10,000 systems over
  // 100 users gives each user 100. Private IPs hold 250 hosts per third octet: n = 251 gives
  // 10.0.1.1.
  execOrDie(c, fmt::format(R"(
    INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip,
      cloud_id, object_version, ssh_auth_method, created_at)
    SELECT (SELECT id FROM users ORDER BY email OFFSET n % {1} LIMIT 1),
      (SELECT id FROM instance_types), (SELECT id FROM images),
      'system-' || n, CASE WHEN n % 2 = 0 THEN 299 ELSE 399 END, '10.0.' || (n / 250) || '.' ||
      (n % 250), '34.0.0.1', 'i-' || n, 2, 'custom-ssh-keys',
      now_utc() - n * interval '1 second'
    FROM generate_series(1, {0}) AS n;
    INSERT INTO sessions(system, status, cost, instance_type, price_per_hour,
      instance_type_cloud_identifier, compute_units, gpu)
    SELECT id, 200, 1.25, instance_type, 1.5, 'm5.large', 4, false FROM systems;
    INSERT INTO tag_data(tag, system, value) SELECT (SELECT id FROM tags), id, 'blue'
    FROM systems;
    ANALYZE;)",
                           systems, users));
}

}  // namespace corvik::bench
