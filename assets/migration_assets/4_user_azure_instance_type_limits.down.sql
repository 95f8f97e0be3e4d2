DROP TABLE IF EXISTS user_azure_instance_type_limits;
