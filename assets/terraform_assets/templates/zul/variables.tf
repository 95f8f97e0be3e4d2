variable "host" {}
variable "user_name" {}
variable "ssh_private_key_path" {}
variable "config_toml_path" {}
variable "zul_username" {}
variable "zul_password" {}
