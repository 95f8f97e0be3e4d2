#!/bin/bash
docker rm -f ostrel-storage-web ostrel-storage
