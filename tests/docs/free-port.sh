# Sourced by the checks: free_port prints a loopback TCP port on which nothing listens now.
# Ports come from below the system's ephemeral range (32768 and up on Linux), so that no
# client connection of a concurrent test holds one. A race with another program that binds the
# same port in between shows as a clear bind failure.
free_port() {
    local p
    for _ in $(seq 1 100); do
        p=$((10000 + RANDOM % 22000))
        if ! (: <>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}
