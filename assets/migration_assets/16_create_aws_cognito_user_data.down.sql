DROP TABLE IF EXISTS aws_cognito_user_data;
