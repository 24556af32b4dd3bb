/* Adds 1 to fixture_b_value, whose definition must come from another object. */
int fixture_b_value(void);
int fixture_a_value(void)
{
    return fixture_b_value() + 1;
}
