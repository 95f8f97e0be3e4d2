provider "local" {
  version = "1.2"
}

provider "null" {
  version = "2.1"
}

data "local_file" "ssh_private_key" {
  filename = "${var.ssh_private_key_path}"
}

# Values placed inside single quotes of a remote shell command: every ' becomes '\''.
locals {
  zul_username = "${replace(var.zul_username, "'", "'\\''")}"
  zul_password = "${replace(var.zul_password, "'", "'\\''")}"
  config_dir   = "/home/${var.user_name}/zul-config"
  env_files    = "/etc/environment /etc/zul/EnvironmentFile.conf"
}

resource "null_resource" "provision_zulcraft_configuration" {
  connection {
    type        = "ssh"
    host        = "${var.host}"
    user        = "${var.user_name}"
    private_key = "${data.local_file.ssh_private_key.content}"
    timeout     = "60"
  }

  provisioner "remote-exec" {
    inline = [
      "mkdir -p ${local.config_dir}/",
      "echo 'ZULCRAFT_CONFIG_FILE=${local.config_dir}/config.toml' | sudo tee -a ${local.env_files} > /dev/null",
      "echo 'ZULCRAFT_AUTHENTICATION_METHOD=local' | sudo tee -a ${local.env_files} > /dev/null",
      "sudo mkdir -p /etc/zul/config",
      "sudo htpasswd -cbB /etc/zul/config/htpasswd '${local.zul_username}' '${local.zul_password}'",
      "echo 'ZULCRAFT_LOCAL_HTPASSWD_FILE=/etc/zul/config/htpasswd' | sudo tee -a ${local.env_files} > /dev/null",
    ]
  }

  provisioner "file" {
    source      = "${var.config_toml_path}"
    destination = "${local.config_dir}/config.toml"
  }

  provisioner "remote-exec" {
    inline = [
      "sudo systemctl restart zul",
    ]
  }
}
