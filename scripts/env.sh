# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: the JDK the build uses.
if [ -z "${JAVA_HOME:-}" ] || [ ! -e "$JAVA_HOME/include/jni.h" ]; then
  if [ -e /usr/lib/jvm/java-17-openjdk-amd64/include/jni.h ]; then
    export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
  else
    JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
    export JAVA_HOME
  fi
fi
export PATH="$JAVA_HOME/bin:$PATH"
