provider "azurerm" {
  version         = "1.29"
  subscription_id = "${var.subscription_id}"
  client_id       = "${var.client_id}"
  client_secret   = "${var.client_secret}"
  tenant_id       = "${var.tenant_id}"
}

data "azurerm_virtual_machine" "vm" {
  name                = "${var.hostname}"
  resource_group_name = "${var.rg_name}"
}

resource "azurerm_role_assignment" "assign_user" {
  scope                = "${data.azurerm_virtual_machine.vm.id}"
  role_definition_name = "Virtual Machine Administrator Login"
  principal_id         = "${var.principal_id}"
}

resource "azurerm_virtual_machine_extension" "AADLoginForLinux" {
  name                 = "AADLoginForLinux"
  location             = "${var.location}"
  resource_group_name  = "${var.rg_name}"
  virtual_machine_name = "${data.azurerm_virtual_machine.vm.name}"
  publisher            = "Microsoft.Azure.ActiveDirectory.LinuxSSH"
  type                 = "AADLoginForLinux"
  type_handler_version = "1.0"
}
