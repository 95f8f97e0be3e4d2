provider "local" {
  version = "1.2"
}

provider "null" {
  version = "2.1"
}

data "local_file" "ssh_private_key" {
  filename = "${var.ssh_private_key_path}"
}

# Each line goes inside single quotes of a remote shell command: every ' becomes '\''. A line is
# written only when its value is not empty.
locals {
  no_proxy    = "${replace(var.no_proxy, "'", "'\\''")}"
  http_proxy  = "${replace(var.http_proxy, "'", "'\\''")}"
  https_proxy = "${replace(var.https_proxy, "'", "'\\''")}"
  java_opts   = "${replace(var.proxy_java_opts, "'", "'\\''")}"
  product     = "${replace(var.product, "'", "'\\''")}"

  # Appends the four lines to the file named by $f, each only when its value is set.
  append_lines = "if [ -n '${local.no_proxy}' ]; then echo 'no_proxy=${local.no_proxy}' | sudo tee -a \"$f\" > /dev/null; fi; if [ -n '${local.http_proxy}' ]; then echo 'http_proxy=${local.http_proxy}' | sudo tee -a \"$f\" > /dev/null; fi; if [ -n '${local.https_proxy}' ]; then echo 'https_proxy=${local.https_proxy}' | sudo tee -a \"$f\" > /dev/null; fi; if [ -n '${local.java_opts}' ]; then echo 'JAVA_OPTS=${local.java_opts}' | sudo tee -a \"$f\" > /dev/null; fi"
}

resource "null_resource" "provision_proxy_configuration" {
  connection {
    type        = "ssh"
    host        = "${var.host}"
    user        = "${var.user_name}"
    private_key = "${data.local_file.ssh_private_key.content}"
    timeout     = "60"
  }

  provisioner "remote-exec" {
    inline = [
      "f=/etc/environment; ${local.append_lines}",
      "sudo mkdir -p /etc/zul",
      "if [ '${local.product}' = zul ]; then f=/etc/zul/EnvironmentFile.conf; ${local.append_lines}; fi",
      "sudo mkdir -p /etc/brisel-3",
      "if [ '${local.product}' = brisel-3 ]; then f=/etc/brisel-3/EnvironmentFile.conf; ${local.append_lines}; fi",
    ]
  }
}
