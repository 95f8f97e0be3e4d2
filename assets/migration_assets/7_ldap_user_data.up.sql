CREATE TABLE IF NOT EXISTS ldap_user_data (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  owner uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  cn text NOT NULL,
  uid text NOT NULL,
  uid_number text NOT NULL,
  email text NOT NULL,
  created_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  updated_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  UNIQUE (uid, uid_number)
);

-- Every user so far came from Azure AD.
ALTER TABLE users ADD COLUMN registration_source text NOT NULL DEFAULT 'azure-ad';
ALTER TABLE users ALTER COLUMN registration_source DROP DEFAULT;
