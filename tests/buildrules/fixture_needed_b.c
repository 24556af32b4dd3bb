/* Supplies the constant that fixture_a_value raises to 3. */
int fixture_b_value(void)
{
    return 2;
}
