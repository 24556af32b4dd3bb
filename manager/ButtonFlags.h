// The button flags of [UkeyManage] Buttons: which of the window's buttons a
// deployment offers. A name counts wherever it occurs in the text.
#ifndef TQ_BUTTON_FLAGS_H
#define TQ_BUTTON_FLAGS_H

#define TQ_BUTTON_VERIFY_PIN      0x01
#define TQ_BUTTON_CHANGE_PIN      0x02
#define TQ_BUTTON_CHANGE_LABEL    0x04
#define TQ_BUTTON_VIEW_KEY_INFO   0x08
#define TQ_BUTTON_VIEW_CERT       0x10
#define TQ_BUTTON_REGISTER_CERT   0x20  // no button
#define TQ_BUTTON_UNREGISTER_CERT 0x40  // no button
#define TQ_BUTTON_DEL_CERT        0x80

// Size of the buffer the setting is read into.
#define TQ_BUTTONS_TEXT_LEN 512

// The flags of a NUL-terminated text; 0 for none. "UnRegisterCert" holds
// "RegisterCert", so it sets both of their bits.
unsigned char getButtonsFlag(unsigned char* text);

#endif
