DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS systems;
DROP TABLE IF EXISTS azure_images;
DROP TABLE IF EXISTS azure_instance_types;
