DROP TABLE IF EXISTS active_directory_user_data;
