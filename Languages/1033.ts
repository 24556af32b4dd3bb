<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Dialog_Change_Devname</name>
    <message>
        <source>Dialog</source>
        <translation>Rename Key</translation>
    </message>
    <message>
        <source>d_dev_name</source>
        <translation>Key name:</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Dialog_Change_Pin</name>
    <message>
        <source>ChangePin</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>d_old_pin</source>
        <translation>Old PIN:</translation>
    </message>
    <message>
        <source>d_new_pin</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>d_repeat_new_pin</source>
        <translation>Repeat PIN:</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
</context>
<context>
    <name>Dialog_Gen_Keypair</name>
    <message>
        <source>Form</source>
        <translation>Generating Key Pair</translation>
    </message>
    <message>
        <source>d_gen_key_pair</source>
        <translation>Generating the key pair, please wait...</translation>
    </message>
</context>
<context>
    <name>Dialog_Initlize_Token</name>
    <message>
        <source>Initlize Token</source>
        <translation>Initialise Key</translation>
    </message>
    <message>
        <source>d_user_pin</source>
        <translation>User PIN:</translation>
    </message>
    <message>
        <source>d_repeat_pin</source>
        <translation>Repeat PIN:</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Dialog_Keyboard</name>
    <message>
        <source>KeyBoard</source>
        <translation>Keyboard</translation>
    </message>
</context>
<context>
    <name>Dialog_Keyboard_Number</name>
    <message>
        <source>Dialog</source>
        <translation>Digits keypad</translation>
    </message>
</context>
<context>
    <name>Dialog_Select_Dev</name>
    <message>
        <source>Select Device</source>
        <translation>Select Key</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Dialog_Set_Pin</name>
    <message>
        <source>Dialog</source>
        <translation>Set PIN</translation>
    </message>
    <message>
        <source>d_new_pin</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>d_repeat_new_pin</source>
        <translation>Repeat PIN:</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
</context>
<context>
    <name>Dialog_SuperInitlize_Token</name>
    <message>
        <source>d_dialog_title</source>
        <translation>Initialise Key</translation>
    </message>
    <message>
        <source>d_user_pin</source>
        <translation>User PIN:</translation>
    </message>
    <message>
        <source>已输入</source>
        <translation>Typed</translation>
    </message>
    <message>
        <source>位</source>
        <translation>ch</translation>
    </message>
    <message>
        <source>d_repeat_pin</source>
        <translation>Repeat:</translation>
    </message>
    <message>
        <source>d_pin_strength</source>
        <translation>Strength:</translation>
    </message>
    <message>
        <source>退格</source>
        <translation>Backspace</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>Dialog_Transdate_Progress</name>
    <message>
        <source>Form</source>
        <translation>Sending Transaction</translation>
    </message>
    <message>
        <source>d_trans_data_progress</source>
        <translation>Sending the transaction data to the key...</translation>
    </message>
</context>
<context>
    <name>Dialog_Ukey_Info</name>
    <message>
        <source>Device Information</source>
        <translation>Key Information</translation>
    </message>
    <message>
        <source>d_dev_name</source>
        <translation>Key name:</translation>
    </message>
    <message>
        <source>d_dev_sn</source>
        <translation>Serial number:</translation>
    </message>
    <message>
        <source>d_cos_ver</source>
        <translation>Capacity:</translation>
    </message>
    <message>
        <source>d_firmware_ver</source>
        <translation>PIN tries left:</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Dialog_Unlock_Pin</name>
    <message>
        <source>Dialog</source>
        <translation>Unlock PIN</translation>
    </message>
    <message>
        <source>d_unlock_pin</source>
        <translation>Unlock code:</translation>
    </message>
    <message>
        <source>d_new_pin</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>d_repeat_new_pin</source>
        <translation>Repeat PIN:</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Dialog_Verify_ImportCert</name>
    <message>
        <source>Dialog</source>
        <translation>Certificate Password</translation>
    </message>
    <message>
        <source>d_input_pin</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>Dialog_Verify_Pin</name>
    <message>
        <source>Verify Pin</source>
        <translation>Verify PIN</translation>
    </message>
    <message>
        <source>d_ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>d_cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>d_pin</source>
        <translation>PIN:</translation>
    </message>
</context>
<context>
    <name>Dialog_Wait_Keyevent</name>
    <message>
        <source>Form</source>
        <translation>Press the Key Button</translation>
    </message>
    <message>
        <source>d_wait_key_event</source>
        <translation>Press the button on your key to confirm.</translation>
    </message>
</context>
<context>
    <name>Dilaog_Keyboard_Character</name>
    <message>
        <source>KeyBoard</source>
        <translation>Letters keyboard</translation>
    </message>
</context>
<context>
    <name>dialog_certviewer</name>
    <message>
        <source>CertViewer</source>
        <translation>Certificate Viewer</translation>
    </message>
    <message>
        <source>Certificate Information</source>
        <translation>Certificate Information</translation>
    </message>
    <message>
        <source>Certificate Field</source>
        <translation>Certificate Field</translation>
    </message>
    <message>
        <source>Field Value</source>
        <translation>Field Value</translation>
    </message>
    <message>
        <source>close</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>TQUKeyManagerTools</source>
        <translation>Key Manager</translation>
    </message>
    <message>
        <source>m_Device</source>
        <translation>Device:</translation>
    </message>
    <message>
        <source>m_Language </source>
        <translation>Language:</translation>
    </message>
    <message>
        <source>m_UsbShield</source>
        <translation>USB key</translation>
    </message>
    <message>
        <source>m_Oprater</source>
        <translation>Actions</translation>
    </message>
    <message>
        <source>m_VerifyPin</source>
        <translation>Verify PIN</translation>
    </message>
    <message>
        <source>m_ChangePin</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>m_ChangeLabel</source>
        <translation>Change label</translation>
    </message>
    <message>
        <source>m_ViewInfo</source>
        <translation>Key information</translation>
    </message>
    <message>
        <source>m_CertManager</source>
        <translation>Certificates</translation>
    </message>
    <message>
        <source>m_CertInformation:</source>
        <translation>Certificate information:</translation>
    </message>
    <message>
        <source>m_Ower:</source>
        <translation>Holder:</translation>
    </message>
    <message>
        <source>m_Issuer:</source>
        <translation>Issuer:</translation>
    </message>
    <message>
        <source>m_Expiry Date:</source>
        <translation>Valid:</translation>
    </message>
    <message>
        <source>m_Cert Operate</source>
        <translation>Certificate actions</translation>
    </message>
    <message>
        <source>m_Regist</source>
        <translation>Register</translation>
    </message>
    <message>
        <source>m_DelCert</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>m_ViewCert</source>
        <translation>View</translation>
    </message>
    <message>
        <source>m_UnRegist</source>
        <translation>Unregister</translation>
    </message>
    <message>
        <source>m_SystemInfo</source>
        <translation>System check</translation>
    </message>
    <message>
        <source>m_System Check</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>m_Help</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>m_MoreHelp</source>
        <translation>More help</translation>
    </message>
    <message>
        <source>m_Exit</source>
        <translation>Exit</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Abort</source>
        <translation>Abort</translation>
    </message>
    <message>
        <source>Rerty</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Ignore</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>MessageBox_Title_Notice</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>Pin_Limit_Len_Notice</source>
        <translation>The PIN has 6 to 8 characters.</translation>
    </message>
    <message>
        <source>Pin_Input_Len_Num_Notice</source>
        <translation>%1</translation>
    </message>
    <message>
        <source>Pin_Strength_Weak_Notice</source>
        <translation>PIN strength: weak</translation>
    </message>
    <message>
        <source>Pin_Strength_Mid_Notice</source>
        <translation>PIN strength: medium</translation>
    </message>
    <message>
        <source>Pin_Strength_Strong_Notice</source>
        <translation>PIN strength: strong</translation>
    </message>
    <message>
        <source>Pin_Not_Equal_Notice</source>
        <translation>The two PINs differ.</translation>
    </message>
    <message>
        <source>InitKey_LabelTips</source>
        <translation>Set the user PIN and the name of the key.</translation>
    </message>
    <message>
        <source>ChangeLabel_Limit_Len_Notice</source>
        <translation>The key name has at most 15 characters.</translation>
    </message>
    <message>
        <source>ChangeLabel_Limit_Len</source>
        <translation>The key name is too long.</translation>
    </message>
    <message>
        <source>ChangeLabel_End_Not_Space</source>
        <translation>The key name must not end with a blank.</translation>
    </message>
    <message>
        <source>d_wait_event_count_begin</source>
        <translation>Press the key&apos;s button within</translation>
    </message>
    <message>
        <source>d_wait_event_count_end</source>
        <translation>seconds</translation>
    </message>
    <message>
        <source>Pin_Limit_Len</source>
        <translation>The PIN length is not allowed.</translation>
    </message>
    <message>
        <source>RetryPin_Left_Num</source>
        <translation>Wrong PIN: %1 tries left.</translation>
    </message>
    <message>
        <source>RetryPin_Last</source>
        <translation>Wrong PIN: one try left.</translation>
    </message>
    <message>
        <source>Pin_Locked</source>
        <translation>The PIN is locked.</translation>
    </message>
    <message>
        <source>VerifyPin_NeedChange</source>
        <translation>The PIN has never been changed: change it now.</translation>
    </message>
    <message>
        <source>VerifyPin_Failed</source>
        <translation>The PIN could not be verified.</translation>
    </message>
    <message>
        <source>CharacterChangeError</source>
        <translation>The text could not be converted.</translation>
    </message>
    <message>
        <source>ChangePin_NewPin_NewPinRepeat_Error</source>
        <translation>The new PIN and its repetition differ.</translation>
    </message>
    <message>
        <source>ChangePin_NewPin_OldPin_Error</source>
        <translation>The new PIN must differ from the current PIN.</translation>
    </message>
    <message>
        <source>ChangePin_Default</source>
        <translation>The new PIN must not be the default PIN.</translation>
    </message>
    <message>
        <source>ChangePin_Failed</source>
        <translation>The PIN could not be changed.</translation>
    </message>
    <message>
        <source>SetPin_Failed</source>
        <translation>The PIN could not be set.</translation>
    </message>
    <message>
        <source>CheckPinRegual_PinWeak</source>
        <translation>The PIN is weak. Use it all the same?</translation>
    </message>
    <message>
        <source>CheckPinRegual_RequireComplex</source>
        <translation>The PIN is weak: choose a more complex PIN.</translation>
    </message>
    <message>
        <source>ChangePin</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>Enum_FoundDev</source>
        <translation>A key was found.</translation>
    </message>
    <message>
        <source>Enum_NotFoundDev</source>
        <translation>No key found. Please plug in your key.</translation>
    </message>
    <message>
        <source>ConnectDevError</source>
        <translation>The key could not be connected.</translation>
    </message>
    <message>
        <source>ChangePin_Success</source>
        <translation>The PIN was changed.</translation>
    </message>
    <message>
        <source>InitToken_Needed</source>
        <translation>The key must be initialised first.</translation>
    </message>
    <message>
        <source>VerifyPin_Success</source>
        <translation>The PIN was verified.</translation>
    </message>
    <message>
        <source>ChangeLabel_Success</source>
        <translation>The key's label was changed.</translation>
    </message>
    <message>
        <source>ChangeLabel_Failed</source>
        <translation>The key's label could not be changed.</translation>
    </message>
    <message>
        <source>System_Check</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>UKeyState</source>
        <translation>State</translation>
    </message>
    <message>
        <source>OS_Version</source>
        <translation>Operating system</translation>
    </message>
    <message>
        <source>UKey_Connect</source>
        <translation>Key connection</translation>
    </message>
    <message>
        <source>UKey_SN</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>UKey_Pin_IsLocked</source>
        <translation>User PIN</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>DisConnect</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>PinUnSet</source>
        <translation>Not set</translation>
    </message>
    <message>
        <source>PinUnChanged</source>
        <translation>Never changed</translation>
    </message>
    <message>
        <source>PinUnlock</source>
        <translation>Not locked</translation>
    </message>
    <message>
        <source>PinLocked</source>
        <translation>Locked</translation>
    </message>
</context>
</TS>
