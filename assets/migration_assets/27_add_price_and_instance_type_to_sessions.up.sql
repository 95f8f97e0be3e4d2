-- A session keeps the instance type and price it ran at, so that scaling a system later does not
-- change the cost of its past sessions. Existing sessions take their system's current type.
ALTER TABLE sessions ADD COLUMN instance_type uuid REFERENCES instance_types (id);
ALTER TABLE sessions ADD COLUMN price_per_hour float;

UPDATE sessions
SET instance_type = instance_types.id,
    price_per_hour = instance_types.price_per_hour
FROM systems
JOIN instance_types ON instance_types.id = systems.instance_type
WHERE sessions.system = systems.id;

ALTER TABLE sessions ALTER COLUMN instance_type SET NOT NULL;
ALTER TABLE sessions ALTER COLUMN price_per_hour SET NOT NULL;
