provider "local" {
  version = "1.2"
}

provider "null" {
  version = "2.1"
}

data "local_file" "ssh_private_key" {
  filename = "${var.ssh_private_key_path}"
}

data "local_file" "systemd_script" {
  filename = "brisel-3.service"
}

data "local_file" "start_script" {
  filename = "start.sh"
}

resource "null_resource" "provision_brisel_3_configuration" {
  connection {
    type        = "ssh"
    host        = "${var.host}"
    user        = "${var.user_name}"
    private_key = "${data.local_file.ssh_private_key.content}"
    timeout     = "60"
  }

  provisioner "file" {
    source      = "brisel-3.service"
    destination = "/home/${var.user_name}/brisel-3.service"
  }

  provisioner "file" {
    source      = "start.sh"
    destination = "/home/${var.user_name}/start.sh"
  }

  # Older images start the product from /etc/rc.local and have no unit: stop that instance and
  # its start line before the unit takes over.
  provisioner "remote-exec" {
    inline = [
      "if [ ! -f /lib/systemd/system/brisel-3.service ]; then sudo killall -w java || true; sudo sed -i '\\#/opt/ostrel/brisel-3/scripts/start.sh#d' /etc/rc.local; fi",
      "sudo mkdir -p /opt/ostrel/brisel-3/scripts",
      "sudo cp /home/${var.user_name}/start.sh /opt/ostrel/brisel-3/scripts/start.sh",
      "rm -f /home/${var.user_name}/start.sh",
      "sudo chmod a+x /opt/ostrel/brisel-3/scripts/start.sh",
      "if [ ! -f /lib/systemd/system/brisel-3.service ]; then sudo mkdir -p /lib/systemd/system; sudo cp /home/${var.user_name}/brisel-3.service /lib/systemd/system/brisel-3.service; fi",
      "rm -f /home/${var.user_name}/brisel-3.service",
      "sudo mkdir -p /etc/brisel-3",
      "sudo touch /etc/brisel-3/EnvironmentFile.conf",
      "sudo systemctl daemon-reload",
      "sudo systemctl enable brisel-3",
      "sudo systemctl restart brisel-3.service",
    ]
  }
}
