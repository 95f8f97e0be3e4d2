-- The extension stays: it may have been there before this schema.
DROP TABLE IF EXISTS azure_ad_user_data;
DROP TABLE IF EXISTS users;
DROP FUNCTION IF EXISTS now_utc();
