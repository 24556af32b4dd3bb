// The container's attribute word (container attribute 9; 0x2A1F0000 for a new
// container): a bit per key role telling that the public key of that role's
// pair was destroyed (the pair stays in the container, its private key alone
// stands for it). Binding a key pair into the role, and dropping the role's
// index from the container, clear the role's bit.
#ifndef TQ_CONTAINER_ATTR_H
#define TQ_CONTAINER_ATTR_H

#define TQ_CONTAINER_ATTR_NO_SIGN_PUBLIC     0x1UL
#define TQ_CONTAINER_ATTR_NO_EXCHANGE_PUBLIC 0x2UL

#endif
