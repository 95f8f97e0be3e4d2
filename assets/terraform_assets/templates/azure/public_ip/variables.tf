variable "hostname" {}
variable "subscription_id" {}
variable "tenant_id" {}
variable "client_id" {}
variable "client_secret" {}
variable "rg_name" {}
variable "location" {}

variable "tags" {
  type = "map"
}
