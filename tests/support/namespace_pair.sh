# Sourced by the tests that run peers in two network namespaces: makes the namespaces, joined
# by a veth pair, with addresses on a /24 of their own, multicast routed over the pair and each
# side's default route through the other (a program finds its LAN address from the outward
# route). Nothing leaves them; remove_namespace_pair deletes both.
#
#   make_namespace_pair NAME VETH SUBNET   e.g. make_namespace_pair velqa v 10.213
# sets a, b (the namespaces) and ip_a, ip_b; answers non-zero, with the reason in
# $namespace_error, when the system does not let it.
make_namespace_pair() {
  local tag=$$
  local net=$(( tag % 200 + 20 ))
  a=$1-a-$tag; b=$1-b-$tag
  ip_a=$3.$net.1; ip_b=$3.$net.2
  namespace_error="cannot make network namespaces"
  ip netns add "$a" && ip netns add "$b" || return 1
  namespace_error="cannot make a veth pair"
  ip link add "$2a$tag" netns "$a" type veth peer name "$2b$tag" netns "$b" || return 1
  ip -n "$a" link set lo up; ip -n "$b" link set lo up
  ip -n "$a" addr add "$ip_a/24" dev "$2a$tag"; ip -n "$b" addr add "$ip_b/24" dev "$2b$tag"
  ip -n "$a" link set "$2a$tag" up; ip -n "$b" link set "$2b$tag" up
  ip -n "$a" route add 224.0.0.0/4 dev "$2a$tag"; ip -n "$b" route add 224.0.0.0/4 dev "$2b$tag"
  ip -n "$a" route add default via "$ip_b"
  ip -n "$b" route add default via "$ip_a"
}

remove_namespace_pair() {
  ip netns del "$a" 2>/dev/null
  ip netns del "$b" 2>/dev/null
}
