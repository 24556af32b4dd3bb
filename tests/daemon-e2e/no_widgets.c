/* Stands where the Qt widgets library is looked for first, so that the flow
   library, which needs it, cannot be bound in the key daemon's process. */
int tq_no_widgets = 0;
