ALTER TABLE sessions ADD COLUMN instance_type_cloud_identifier text;
ALTER TABLE sessions ADD COLUMN compute_units int;
ALTER TABLE sessions ADD COLUMN gpu boolean;

UPDATE sessions
SET instance_type_cloud_identifier = instance_types.cloud_identifier,
    compute_units = instance_types.compute_units,
    gpu = instance_types.gpu
FROM systems
JOIN instance_types ON instance_types.id = systems.instance_type
WHERE sessions.system = systems.id;

ALTER TABLE sessions ALTER COLUMN instance_type_cloud_identifier SET NOT NULL;
ALTER TABLE sessions ALTER COLUMN compute_units SET NOT NULL;
ALTER TABLE sessions ALTER COLUMN gpu SET NOT NULL;
