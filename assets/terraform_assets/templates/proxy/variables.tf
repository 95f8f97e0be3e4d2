variable "host" {}
variable "user_name" {}
variable "ssh_private_key_path" {}
variable "product" {}
variable "no_proxy" {}
variable "http_proxy" {}
variable "https_proxy" {}
variable "proxy_java_opts" {}
